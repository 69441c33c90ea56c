# Cross build for Linux on 64-bit ARM with Debian's g++-aarch64-linux-gnu (the programs run here
# under qemu-aarch64 -L /usr/aarch64-linux-gnu). Libraries come from the cross tree or from Debian's
# arm64 packages (zlib1g-dev:arm64), which install into /usr/lib/aarch64-linux-gnu; headers of the
# host's /usr/include serve both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
