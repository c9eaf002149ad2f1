# GoogleTest from its Debian sources (googletest), else an installed one (libgtest-dev): XPM_TESTS
# is ON when the test suite can be built.
set(XPM_TESTS OFF)
if(XPM_BUILD_TESTS)
  if(EXISTS ${XPM_GTEST_SOURCE}/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(${XPM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    set(XPM_TESTS ON)
  else()
    find_package(GTest QUIET)
    if(TARGET GTest::gtest)
      set(XPM_TESTS ON)
    else()
      list(APPEND XPM_SKIPPED "the test suite (GoogleTest not found: install googletest, or set XPM_GTEST_SOURCE)")
    endif()
  endif()
endif()
if(XPM_TESTS)
  # `ctest -T memcheck -L memcheck` runs the project's test programs under valgrind; any error or
  # leak that is definitely, indirectly or possibly lost fails the test.
  find_program(MEMORYCHECK_COMMAND valgrind)
  set(MEMORYCHECK_COMMAND_OPTIONS
      "--leak-check=full --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 --child-silent-after-fork=yes --num-callers=30")
  # Only the memcheck settings (DartConfiguration.tcl), not the dashboard targets.
  set_property(GLOBAL PROPERTY CTEST_TARGETS_ADDED 1)
  include(CTest)
  enable_testing()
  include(GoogleTest)
endif()
