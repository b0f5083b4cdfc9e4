# shellcheck shell=bash
# QCoro for the Linux build: the version the shops' Windows program ships (its pin is the qcoro
# line of scripts/lib/windows_deps.sh), built from the same Debian source package. Two versions
# resume coroutines in a different order (0.8 resumes a signal's awaiter queued to the sender,
# 0.12 queues it to an object of its own), so the Linux suite must run on the shipped one.
# Debian 12's qcoro-qt6-dev is 0.8 and bookworm's tarball is not served here: trixie's source is.
# Sourced by scripts/setup, with $top and $sudo set.
#
# The prefix is build/qcoro/<hash of the pin, this recipe and the compilers>, linked as
# build/qcoro/current (where CMakeLists.txt looks first); a prefix already complete is reused.

# $top is set by the script that sources this file.
# shellcheck source=scripts/lib/windows_deps.sh disable=SC2154
source "$top/scripts/lib/windows_deps.sh"

# The pinned Debian version, e.g. 0.12.0-1+deb13u1.
balcor_qcoro_pin() {
  local pv
  for pv in "${balcor_windows_sources[@]}"; do
    if [ "${pv%%=*}" = qcoro ]; then
      echo "${pv#*=}"
      return 0
    fi
  done
  echo "setup: scripts/lib/windows_deps.sh pins no qcoro" >&2
  return 1
}

balcor_qcoro_key() {
  {
    balcor_qcoro_pin
    cat "$top/scripts/lib/qcoro.sh"
    c++ --version | head -1
    cmake --version | head -1
    dpkg-query -W -f='${Version}\n' qt6-base-dev
  } | sha256sum | cut -c1-16
}

# Builds QCoro's Core and Network libraries (static, position-independent: the program's shared
# test doubles link them too) into the keyed prefix, unless it is there already.
balcor_qcoro_build() {
  local pin key dest work jobs start
  pin=$(balcor_qcoro_pin)
  key=$(balcor_qcoro_key)
  dest=$top/build/qcoro/$key
  if [ ! -f "$dest/complete" ]; then
    start=$SECONDS
    echo "setup: building QCoro $pin into build/qcoro/$key"
    # The deb-src stanzas (bookworm and trixie) the Windows libraries use, once.
    balcor_windows_deb_src
    rm -rf "$dest" "$top/build/qcoro"/work.*
    mkdir -p "$top/build/qcoro"
    work=$(mktemp -d "$top/build/qcoro/work.XXXXXX")
    if ! (cd "$work" && apt-get source --download-only -qq "qcoro=$pin" >"$work/fetch.log" 2>&1); then
      echo "setup: the archive does not serve the source of qcoro $pin:" >&2
      grep -E '^(E|W):' "$work/fetch.log" >&2 || cat "$work/fetch.log" >&2
      echo "setup: the pin is in scripts/lib/windows_deps.sh (the Windows build ships it too)" >&2
      rm -rf "$work"
      return 1
    fi
    jobs=${BALCOR_JOBS:-$(nproc)}
    if ! { dpkg-source -x "$work/qcoro_${pin#*:}.dsc" "$work/src" &&
      cmake -G Ninja -Wno-dev -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$dest" -DCMAKE_INSTALL_LIBDIR=lib -DUSE_QT_VERSION=6 \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DQCORO_BUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DQCORO_WITH_QTDBUS=OFF \
        -DQCORO_WITH_QTWEBSOCKETS=OFF -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QML=OFF \
        -DQCORO_WITH_QTTEST=OFF &&
      cmake --build "$work/build" --parallel "$jobs" &&
      cmake --install "$work/build"; } >"$work/build.log" 2>&1; then
      tail -n 30 "$work/build.log" >&2
      echo "setup: QCoro $pin did not build; the whole log is in ${work#"$top"/}/build.log" >&2
      return 1
    fi
    date -u +%FT%TZ >"$dest/complete"
    rm -rf "$work"
    # Every preset builds against build/qcoro/current: an earlier key's prefix is of no more use.
    find "$top/build/qcoro" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf {} +
    echo "setup: QCoro $pin built in $((SECONDS - start)) s"
  fi
  ln -sfn "$key" "$top/build/qcoro/current"
}
