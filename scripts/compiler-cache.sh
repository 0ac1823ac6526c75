# Sourced by the build scripts: sets `compiler_cache` to the CMake arguments
# that put ccache in front of the compilers, when it is installed. Paths under
# the source tree are hashed relative to it, so a fresh clone elsewhere reuses
# what an earlier clone compiled.
compiler_cache=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
  compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
