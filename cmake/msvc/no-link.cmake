# Read after CMake's rules for clang-cl (CMAKE_USER_MAKE_RULES_OVERRIDE, set by clang-cl.cmake):
# Microsoft's libraries are not here, so nothing is linked or archived. Those steps only mark their
# target built, and building the module compiles every source it is made of, its libraries' too.
foreach(lang C CXX)
  foreach(rule CREATE_STATIC_LIBRARY CREATE_SHARED_LIBRARY CREATE_SHARED_MODULE LINK_EXECUTABLE)
    set(CMAKE_${lang}_${rule} "<CMAKE_COMMAND> -E touch <TARGET>")
  endforeach()
endforeach()
