# Warnings for the project's own code; Boost and MariaDB headers come in as system includes.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
# g++ 12 reports -Wrestrict falsely inside std::string concatenation at -O2 (GCC bug 105651);
# the warning has no true findings here, so optimised builds switch it off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
if(MONKEY_WERROR)
  add_compile_options(-Werror)
endif()
