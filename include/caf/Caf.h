#pragma once

// The whole public interface of libTolmCaf.
#include <caf/CafCache.h>
#include <caf/CafCheck.h>
#include <caf/CafChunks.h>
#include <caf/CafDescriptors.h>
#include <caf/CafExport.h>
#include <caf/CafHelperObj.h>
#include <caf/CafHelperObjFactory.h>
#include <caf/CafHierarchy.h>
#include <caf/CafRwMemCache.h>
#include <caf/CafSamples.h>
#include <caf/CafUtils.h>
#include <caf/CafViews.h>
#include <caf/DGMath.h>
#include <caf/DGMatrix4.h>
#include <caf/DGQuat.h>
#include <caf/DGTransform.h>
#include <caf/TransformCafObj.h>
