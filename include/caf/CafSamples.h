#pragma once
// Placeholder until this family lands.
#include <caf/CafExport.h>
