# Everything here was put in place by scripts/setup.sh: Debian packages, and the fetched packages under
# TAVRIN_DEPS_DIR (libnode unpacked, and the pinned npm packages).
set(TAVRIN_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Folder that scripts/setup.sh filled")
if(NOT EXISTS "${TAVRIN_DEPS_DIR}/libnode" OR NOT EXISTS "${TAVRIN_DEPS_DIR}/react-native/.done")
  message(FATAL_ERROR "Fetched dependencies are missing in ${TAVRIN_DEPS_DIR}: run scripts/setup.sh first")
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# V8 and Node's embedding API from libnode108.
set(TAVRIN_LIBNODE_PREFIX "${TAVRIN_DEPS_DIR}/libnode/usr")
set(TAVRIN_LIBNODE_LIBDIR "${TAVRIN_LIBNODE_PREFIX}/lib/x86_64-linux-gnu")
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
# The system libraries many folders link, looked up once: each lookup walks pkg-config's whole dependency
# tree, and repeated per folder they took most of a configure's time.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)

# The player's library folder, laid out as it is installed (lib/tavrin beside the executable's bin): the
# player library, libnode and Dawn's WebGPU binding for Node. The executable finds the folder from its own
# place, the player library finds libnode in its own folder, and the player finds dawn.node beside libnode:
# nothing names the tree the application was built in.
set(TAVRIN_LIBRARY_SUBDIR "lib/tavrin")
set(TAVRIN_LIBRARY_DIR "${CMAKE_BINARY_DIR}/${TAVRIN_LIBRARY_SUBDIR}")
set(TAVRIN_DAWN_NODE "${TAVRIN_DEPS_DIR}/webgpu/dist/linux-x64/dawn.node")
file(MAKE_DIRECTORY "${TAVRIN_LIBRARY_DIR}")
# The links are relative, so that a checkout moved whole (its build tree and its .deps together) still runs.
file(RELATIVE_PATH libnode_link "${TAVRIN_LIBRARY_DIR}" "${TAVRIN_LIBNODE_LIBDIR}/libnode.so.108")
file(RELATIVE_PATH dawn_link "${TAVRIN_LIBRARY_DIR}" "${TAVRIN_DAWN_NODE}")
file(CREATE_LINK "${libnode_link}" "${TAVRIN_LIBRARY_DIR}/libnode.so.108" SYMBOLIC)
file(CREATE_LINK "${dawn_link}" "${TAVRIN_LIBRARY_DIR}/dawn.node" SYMBOLIC)
# What links libnode, test programs and tools too, finds it in the library folder, with dawn.node beside it;
# programs in the tree that load the player find libnode there as well.
set(CMAKE_BUILD_RPATH "${TAVRIN_LIBRARY_DIR}")
add_library(tavrin_libnode SHARED IMPORTED GLOBAL)
set_target_properties(tavrin_libnode PROPERTIES
  IMPORTED_LOCATION "${TAVRIN_LIBRARY_DIR}/libnode.so.108"
  IMPORTED_SONAME "libnode.so.108")
# V8 headers are system headers to us: their warnings are not ours to fix.
target_include_directories(tavrin_libnode SYSTEM INTERFACE "${TAVRIN_LIBNODE_PREFIX}/include/node")
target_link_libraries(tavrin_libnode INTERFACE PkgConfig::LIBUV Threads::Threads)
add_library(tavrin::node ALIAS tavrin_libnode)

# Sources fetched from the pinned react-native package.
set(TAVRIN_RN_COMMON "${TAVRIN_DEPS_DIR}/react-native/ReactCommon")
set(TAVRIN_JSI_DIR "${TAVRIN_RN_COMMON}/jsi")
# Yoga comes from a later package: its enumeration values are the ones the layout binding names.
set(TAVRIN_YOGA_DIR "${TAVRIN_DEPS_DIR}/react-native-yoga/ReactCommon/yoga")

# The player's fallback font, embedded at build time.
set(TAVRIN_FALLBACK_FONT "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
