# Installs the build tree BUILD_DIR into the fresh prefix PREFIX and checks
# that `cmake --install` puts every tool of TOOLS, and nothing else, into
# PREFIX/bin, and that each runs there and names VERSION; and that the video
# module lands at PREFIX/VIDEO_MODULE, where the installed korvid-detect finds
# it. Run by ctest as
#   cmake -DBUILD_DIR=... -DPREFIX=... -DTOOLS=a;b -DVERSION=x.y.z
#         -DVIDEO_MODULE=lib/korvid/korvid-video.so -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${out}${err}")
endif()
file(GLOB installed RELATIVE "${PREFIX}/bin" "${PREFIX}/bin/*")
list(SORT installed)
set(expected ${TOOLS})
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "${PREFIX}/bin holds \"${installed}\", expected \"${expected}\"")
endif()
foreach(tool ${TOOLS})
  execute_process(
    COMMAND "${PREFIX}/bin/${tool}" --version
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT out STREQUAL "${tool} ${VERSION}\n")
    message(FATAL_ERROR "${PREFIX}/bin/${tool} --version gave ${result}: ${out}${err}")
  endif()
endforeach()
if(NOT EXISTS "${PREFIX}/${VIDEO_MODULE}")
  message(FATAL_ERROR "the video module is not installed as ${PREFIX}/${VIDEO_MODULE}")
endif()
# A regular file that is no video: korvid-detect loads the video module to
# try it, and only the module's own failure to read it may be reported.
execute_process(
  COMMAND "${PREFIX}/bin/korvid-detect" "video://${PREFIX}/${VIDEO_MODULE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT err MATCHES "cannot be opened as a video" OR err MATCHES "cannot load the video reader")
  message(FATAL_ERROR "the installed korvid-detect did not use its video module (${result}):\n${out}${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed into ${PREFIX}/bin: ${installed}")
