# shellcheck shell=bash
# Sourced by the scripts that build from Debian's source packages: the
# machine's own mirrors, and an apt setup of the build's own that reads
# source lists only, so the machine's apt is left as it is.

# The first archive URI of the machine's own apt sources (deb822 or one-line)
# that carries the given suite, or nothing.
mirror_for() {
  local suite=$1 f uri
  for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list; do
    [[ -f "$f" ]] || continue
    if [[ "$f" == *.sources ]]; then
      uri=$(awk -v cn="$suite" '
        /^[[:space:]]*$/ { if (u != "" && s ~ ("(^| )" cn "( |$)")) { print u; exit } u=""; s=""; next }
        /^URIs:/ { u=$2 } /^Suites:/ { $1=""; s=$0 }
        END { if (u != "" && s ~ ("(^| )" cn "( |$)")) print u }' "$f" | head -n1)
    else
      uri=$(awk -v cn="$suite" '$1=="deb" { i=2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } if ($(i+1)==cn) { print $i; exit } }' "$f")
    fi
    if [[ -n "$uri" ]]; then
      echo "$uri"
      return
    fi
  done
}

# source_apt <folder> <suite>...: an apt setup in folder that reads the source
# lists of those suites (main), each from the machine's mirror of it, or of
# the machine's own release for one the machine doesn't use (the next
# release); its lists are brought up to date. Sets apt_opts for apt-get.
source_apt() {
  local dir=$1 codename suite uri keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  shift
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  mkdir -p "$dir/state/lists/partial" "$dir/cache/archives/partial" "$dir/parts" "$dir/prefs"
  : >"$dir/sources.list"
  for suite in "$@"; do
    uri=$(mirror_for "$suite")
    [[ -n "$uri" ]] || uri=$(mirror_for "$codename")
    [[ -n "$uri" ]] || { echo "no Debian mirror for '$codename' in /etc/apt" >&2; return 1; }
    echo "deb-src [signed-by=$keyring] $uri $suite main" >>"$dir/sources.list"
  done
  apt_opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/parts"
    -o "Dir::Etc::Preferences=$dir/prefs/none" -o "Dir::Etc::PreferencesParts=$dir/prefs"
    -o "Dir::State=$dir/state" -o "Dir::Cache=$dir/cache" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" -qq update
}

# fetch_source <folder> <package>[/<suite>]: the source package unpacked into
# folder, Debian's patches applied (apt_opts as source_apt set them). A mirror
# that serves the upstream tarball but not Debian's own part of the package
# (its packaging, a few KB) gets the tarball alone unpacked, into
# folder/<package>-upstream, once apt has checked it against the digest in
# the signed source list.
fetch_source() {
  local dir=$1 pkg=$2 uri name hash
  mkdir -p "$dir"
  (cd "$dir" && apt-get "${apt_opts[@]}" -qq source --only-source "$pkg") && return 0
  echo "== ${pkg%/*}: Debian's part of the package isn't on the mirror, taking the upstream tarball alone" >&2
  while read -r uri name _ hash; do
    [[ "$name" == *.orig.tar.* ]] || continue
    /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "${uri//\'/}" "$dir/$name" "$hash" || return 1
    mkdir -p "$dir/${pkg%/*}-upstream"
    tar -xf "$dir/$name" -C "$dir/${pkg%/*}-upstream" --strip-components=1
    return 0
  done < <(apt-get "${apt_opts[@]}" -qq source --print-uris --only-source "$pkg")
  return 1
}
