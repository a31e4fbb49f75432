# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt, so that a new component needs no edit of its parent.
function(zel_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Collects the C++ sources below a directory (recursively).
function(zel_glob_sources out_var directory)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${directory}/*.cpp)
  list(SORT sources)
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# A GoogleTest executable registered with CTest, one test per case.
# Mounts that tests make without naming a mount point go below a media
# directory of this build tree's own, never below the machine's /media.
string(MD5 zel_build_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${zel_build_tree_hash}" 0 12 zel_build_tree_hash)
set(ZEL_TEST_MEDIA_DIR "/tmp/cryptodisk-test-media-${zel_build_tree_hash}")

function(zel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "CRYPTODISK_MEDIA_DIR=${ZEL_TEST_MEDIA_DIR}")
endfunction()

# Installs a manual page of the current source directory ("cryptodisk.1")
# into its section, compressed as a distribution ships it.
function(zel_install_manual page)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${page} > ${compressed}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page} VERBATIM)
  add_custom_target(manual_${page} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
