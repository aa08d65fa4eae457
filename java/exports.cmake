# Writes libqeljni's version script: every native that javac -h declared in
# HEADER_DIR, and the binding's helpers. Run at build time (cmake -P).
file(GLOB headers ${HEADER_DIR}/*.h)
set(names "")
foreach(h IN LISTS headers)
  file(STRINGS ${h} lines REGEX "JNICALL Java_")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE ".*JNICALL (Java_[A-Za-z0-9_]+).*" "\\1" n "${l}")
    list(APPEND names ${n})
  endforeach()
endforeach()
if(NOT names)
  message(FATAL_ERROR "no natives declared in ${HEADER_DIR}")
endif()
list(SORT names)
list(JOIN names ";\n    " body)
file(WRITE ${OUT}.tmp "/* Generated from the classes' native declarations. */
QELJNI_4.0 {
  global:
    ${body};
    check_init; stamp; stamp_start; qel_gettimeofday;
  local:
    *;
};
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
