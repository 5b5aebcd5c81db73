# Sanitizer builds (make sanitize): ORVIK_SANITIZE holds the -fsanitize list,
# e.g. "address,undefined" or "thread", and applies to everything this project
# builds (sdk-core, its tests and the module). Empty means a normal build.
set(ORVIK_SANITIZE "" CACHE STRING "-fsanitize list for sdk-core, its tests and the module (empty: none)")

if(ORVIK_SANITIZE)
  # Any report is a failure: no recovering past the first one.
  set(ORVIK_SANITIZE_FLAGS -fsanitize=${ORVIK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${ORVIK_SANITIZE_FLAGS})
  add_link_options(${ORVIK_SANITIZE_FLAGS})
  # Tests that count a thread's system calls know that the runtime makes
  # some of its own (UBSan's vptr check probes memory through a pipe).
  add_compile_definitions(ORVIK_SANITIZED)
  message(STATUS "orvik: built with -fsanitize=${ORVIK_SANITIZE}")
endif()
