# Sourced by the build scripts: every compiler runs through ccache, whose
# cache is the machine's (outside the checkout), so a new checkout or CI job
# compiles only what changed since any earlier build on this machine.
# Paths below the checkout are hashed relative to it, so checkouts in other
# folders share the same entries.
# LAGWELL_CCACHE names another folder for the cache.
export CCACHE_DIR=${LAGWELL_CCACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lagwell/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
compiler_cache=()
if command -v ccache >/dev/null; then
  compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
