# pw_customer_static(<target> <folder>)
#   Copies the dashboard's static folder as the build assembles it
#   (cmake/dashboard_static.cmake) into <folder>/customer_static, where a
#   program that serves the dashboard looks for it (beside its own file), and
#   makes <target> depend on it. Each file is copied when it changed, so an
#   edited page reaches the folder even when the program is not relinked.
function(pw_customer_static target folder)
  set(outputs)
  foreach(file IN LISTS PW_STATIC_OUTPUTS)
    get_filename_component(name ${file} NAME)
    set(out ${folder}/customer_static/${name})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${file} ${out}
      DEPENDS ${file}
      COMMENT "Copying customer_static/${name}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target}-static DEPENDS ${outputs})
  add_dependencies(${target} ${target}-static)
endfunction()
