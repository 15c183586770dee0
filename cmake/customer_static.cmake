# pw_customer_static(<target> <folder>)
#   Copies the dashboard's static files into <folder>/customer_static, where
#   a program that serves the dashboard looks for them (beside its own file),
#   and makes <target> depend on them. Each file is copied when it changed,
#   so an edited page reaches the folder even when the program is not
#   relinked.
function(pw_customer_static target folder)
  set(source ${PROJECT_SOURCE_DIR}/src/pricewright/customer_static)
  file(GLOB_RECURSE files RELATIVE ${source} CONFIGURE_DEPENDS ${source}/*)
  set(outputs)
  foreach(rel IN LISTS files)
    set(out ${folder}/customer_static/${rel})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${source}/${rel} ${out}
      DEPENDS ${source}/${rel}
      COMMENT "Copying customer_static/${rel}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target}-static DEPENDS ${outputs})
  add_dependencies(${target} ${target}-static)
endfunction()
