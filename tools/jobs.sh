# Sourced by the scripts that build or test: the number of jobs they give
# cmake --build, ctest and their other parallel steps. ICV_JOBS=N asks for
# N (for a shared machine); unset or empty, every core.
icv_jobs() {
  local jobs=${ICV_JOBS:-}
  if [[ -z $jobs ]]; then
    nproc
  elif [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "$jobs"
  else
    echo "ICV_JOBS must be a whole number, at least 1 (got '$jobs')" >&2
    return 2
  fi
}
