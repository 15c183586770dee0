# Joins the dashboard script's source files into the one script the page loads:
#   cmake -DOUTPUT=<customer.js> -DPARTS=<first.js;second.js;...> -P join_script.cmake
# Each part is appended byte for byte in the order given (no bundler, no
# rewriting); the output is replaced only when its bytes change.
if(NOT OUTPUT OR NOT PARTS)
  message(FATAL_ERROR "join_script.cmake needs OUTPUT and PARTS")
endif()
set(joined "${OUTPUT}.joining")
file(WRITE "${joined}" "")
foreach(part IN LISTS PARTS)
  file(READ "${part}" text)
  file(APPEND "${joined}" "${text}")
endforeach()
file(COPY_FILE "${joined}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${joined}")
