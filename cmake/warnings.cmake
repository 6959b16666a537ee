# Warnings for the project's own code; Boost and MariaDB headers come in as system includes.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
if(MONKEY_WERROR)
  add_compile_options(-Werror)
endif()
