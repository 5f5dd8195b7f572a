# WebAssembly (wasm32) with clang and Debian's wasi-libc, libc++-14-dev-wasm32
# and libclang-rt-14-dev-wasm32, for the JavaScript package in js/. Every
# file is built for SIMD128, which Node since 16.4 and current browsers run:
# a module is either valid with its SIMD instructions or not at all, so there
# is nothing to choose at run time.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_FLAGS_INIT "-msimd128 -mbulk-memory")
# A library without a main: no start files, no entry point.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--no-entry")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
