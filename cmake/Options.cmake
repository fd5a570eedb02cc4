# Compiler flags shared by every target of the tree.
add_compile_options(-Wall -Wextra)
if(ORVO_WERROR)
  add_compile_options(-Werror)
endif()
# Shared libraries export only what their public headers mark.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(ORVO_SANITIZE)
  add_compile_options(-fsanitize=${ORVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVO_SANITIZE})
endif()

# Programs find the project's shared libraries in the build tree and, once
# installed, next to each other.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

# Fuzz builds instrument every library for coverage; the fuzz targets add
# the libFuzzer driver themselves.
if(ORVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
