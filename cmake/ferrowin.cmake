# ferrowin_add_tests(<library> <test folder>)
# Every *_test.cpp in the folder becomes its own test executable, so a test file
# only needs the library it exercises and one broken file does not hide the rest.
function(ferrowin_add_tests library folder)
  if(NOT FERROWIN_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${folder}/*_test.cpp")
  file(GLOB support_sources CONFIGURE_DEPENDS "${folder}/support/*.cpp")
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    set(target "${library}_${name}")
    add_executable(${target} "${source}" ${support_sources})
    target_link_libraries(${target} PRIVATE ${library} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${target} PRIVATE "${folder}" "${CMAKE_CURRENT_SOURCE_DIR}/src")
    # The helpers every test shares: temporary folders, files, polling, children.
    target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/testing/include")
    target_compile_definitions(${target} PRIVATE
      FERROWIN_CORPUS_DIR="${FERROWIN_CORPUS_DIR}"
      FERROWIN_TEST_DATA_DIR="${folder}/data"
      FERROWIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
