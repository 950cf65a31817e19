# The suites' time scale: TARNWICK_TEST_TIME_SCALE, a whole number (1 by default). scripts/test
# sets it from the machine's cores and load, exports it for the waits inside the suites
# (tests/support/time_scale.h) and configures it here, where the CTest limits, which are for
# hangs, grow with it.
set(TARNWICK_TEST_TIME_SCALE 1 CACHE STRING "Factor for the suites' bounded waits and limits")

# `seconds` times the scale, into `out`.
function(tarnwick_scaled_timeout out seconds)
  set(scale "${TARNWICK_TEST_TIME_SCALE}")
  if(NOT scale MATCHES "^[1-9][0-9]*$")
    set(scale 1)
  endif()
  math(EXPR result "${seconds} * ${scale}")
  set(${out} ${result} PARENT_SCOPE)
endfunction()
