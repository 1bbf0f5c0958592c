#pragma once

// Symbols are hidden by default; CAF_API opens the public interface of the shared library.
#if defined(_WIN32)
#if defined(CAF_BUILDING_LIBRARY)
#define CAF_API __declspec(dllexport)
#else
#define CAF_API __declspec(dllimport)
#endif
#else
#define CAF_API __attribute__((visibility("default")))
#endif
