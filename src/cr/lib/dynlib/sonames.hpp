#pragma once
// The shared libraries the plug-in opens at run time with dlopen, by soname. No
// linker records them, so the package's dependencies on them are derived from this
// table (cmake/Package.cmake reads the quoted names): open a library only through a
// name listed here.
namespace cr::dynlib {

inline constexpr const char* k_libcurl = "libcurl.so.4";
inline constexpr const char* k_libarchive = "libarchive.so.13";

}  // namespace cr::dynlib
