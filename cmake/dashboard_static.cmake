# The dashboard's static folder as the program serves it, built into
# <build>/customer_static: the page and style sheet copied from
# src/pricewright/customer_static, and customer.js joined from the script's
# source files under its js/ folder, in the fixed order below (each file is
# one part of the page: shared code first, then one file per panel, then the
# wiring that starts the page).
set(PW_STATIC_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/pricewright/customer_static)
set(PW_STATIC_DIR ${PROJECT_BINARY_DIR}/customer_static)
set(PW_SCRIPT_PARTS
  prelude   # constants, sentences, state
  format    # DOM and formatting helpers
  chart     # chart helpers
  api       # feedback, API client, confirm dialog
  shell     # tabs and the dashboard view
  rigs
  pricing
  market
  rentals
  history
  devices
  alerts
  settings
  main)     # wiring and start
list(TRANSFORM PW_SCRIPT_PARTS PREPEND ${PW_STATIC_SOURCE_DIR}/js/)
list(TRANSFORM PW_SCRIPT_PARTS APPEND .js)
set(PW_STATIC_FILES index.html customer.css Orbisk.ico)
set(static_outputs ${PW_STATIC_DIR}/customer.js)
set(static_sources)
foreach(name IN LISTS PW_STATIC_FILES)
  list(APPEND static_outputs ${PW_STATIC_DIR}/${name})
  list(APPEND static_sources ${PW_STATIC_SOURCE_DIR}/${name})
endforeach()
add_custom_command(
  OUTPUT ${static_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PW_STATIC_DIR}
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${PW_STATIC_DIR}/customer.js" "-DPARTS=${PW_SCRIPT_PARTS}"
          -P ${PROJECT_SOURCE_DIR}/cmake/join_script.cmake
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${static_sources} ${PW_STATIC_DIR}
  # copy_if_different keeps old times; touch so the outputs are newer than their sources
  COMMAND ${CMAKE_COMMAND} -E touch ${static_outputs}
  DEPENDS ${PW_SCRIPT_PARTS} ${static_sources} ${PROJECT_SOURCE_DIR}/cmake/join_script.cmake
  COMMENT "Joining the dashboard script and its static folder"
  VERBATIM)
add_custom_target(dashboard_static ALL DEPENDS ${static_outputs})
set(PW_STATIC_OUTPUTS ${static_outputs})
