# Writes BuildStamp.hpp with the short git revision and the time it was first stamped.
# Run at every build; the file is rewritten only when the revision changes, so an
# unchanged tree rebuilds nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000")
endif()
string(SUBSTRING "${commit}" 0 7 commit)
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old MATCHES "KB_BUILD_GIT_COMMIT \"${commit}\"")
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}" "#pragma once\n#define KB_BUILD_GIT_COMMIT \"${commit}\"\n#define KB_BUILD_TIME \"${now}\"\n")
