# The libraries of the Windows build, cross-built with mingw-w64 from Debian's own source
# packages at pinned versions. Sourced by scripts/windows; this file's text is part of the cache
# key of the built prefix, so any change here rebuilds it.
#
# bookworm's archive copy reached here does not serve the tarballs of qt6-svg 6.4.2, qcoro 0.8.0
# and qrencode's Debian part: trixie's packages are used for those three.

balcor_windows_sources=(
  openssl=3.0.20-1~deb12u2
  qt6-base=6.4.2+dfsg-10
  qt6-svg=6.8.2-3
  qt6-httpserver=6.4.2-1
  libsodium=1.0.18-1+deb12u1
  sqlite3=3.40.1-2+deb12u2
  pugixml=1.13-0.2
  nlohmann-json3=3.11.2-2
  libxml2=2.9.14+dfsg-1.3~deb12u6
  xmlsec1=1.2.37-2
  qrencode=4.1.1-2
  qtkeychain=0.13.2-5
  qcoro=0.12.0-1+deb13u1
  googletest=1.12.1-0.2
)

balcor_mingw=x86_64-w64-mingw32

# Adds deb-src stanzas for bookworm (and its security updates) and trixie, with the URIs and
# keyring of the machine's own sources, then refreshes the package lists.
balcor_windows_deb_src() {
  local list=/etc/apt/sources.list.d/balcor-windows-src.sources
  if [ -f "$list" ] && apt-cache showsrc qcoro 2>/dev/null | grep -q '^Version: 0.12.0'; then
    return 0
  fi
  local uri security keyring
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  security=$(awk '/^URIs:/ && /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  keyring=$(awk '/^Signed-By:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  uri=${uri:-http://deb.debian.org/debian}
  security=${security:-http://deb.debian.org/debian-security}
  keyring=${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}
  $sudo tee "$list" >/dev/null <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm bookworm-updates
Components: main
Signed-By: $keyring

Types: deb-src
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: $keyring

Types: deb-src
URIs: $uri
Suites: trixie
Components: main
Signed-By: $keyring
SRC
  $sudo apt-get update -qq
}

# Fetches and unpacks (Debian's patches applied) every pinned source into $1/<package>.
balcor_windows_fetch() {
  local work=$1 pv name version dsc
  mkdir -p "$work/dl"
  for pv in "${balcor_windows_sources[@]}"; do
    name=${pv%%=*}
    version=${pv#*=}
    dsc=$name\_${version#*:}.dsc
    if ! (cd "$work/dl" && apt-get source --download-only -qq "$pv" >"$work/dl/$name.log" 2>&1); then
      echo "windows: the archive does not serve the source of $name $version:" >&2
      grep -E '^(E|W):' "$work/dl/$name.log" >&2 || cat "$work/dl/$name.log" >&2
      echo "windows: nothing was built; pin a version the archive serves in scripts/lib/windows_deps.sh" >&2
      return 1
    fi
    rm -rf "${work:?}/$name"
    dpkg-source -q -x "$work/dl/$dsc" "$work/$name" >/dev/null
  done
}

balcor_windows_build_deps() {
  local dest=$1 work=$2 jobs=$3
  local qt=$dest/qt prefix=$dest/prefix tc=$top/cmake/mingw64-posix.cmake
  local cc=$balcor_mingw-gcc-posix
  local cm=(cmake -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$tc" -DBALCOR_WINDOWS_DEPS="$dest"
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")
  mkdir -p "$qt" "$prefix"
  export BALCOR_WINDOWS_DEPS=$dest

  step openssl
  (cd "$work/openssl" &&
    ./Configure mingw64 --cross-compile-prefix=$balcor_mingw- CC=gcc-posix CXX=g++-posix \
      --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" shared no-tests &&
    make -j"$jobs" build_sw && make install_sw)

  step qtbase
  cmake -G Ninja -Wno-dev -S "$work/qt6-base" -B "$work/build-qtbase" \
    -DCMAKE_TOOLCHAIN_FILE="$tc" -DBALCOR_WINDOWS_DEPS="$dest" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DCMAKE_INSTALL_PREFIX="$qt" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_tabletevent=OFF \
    -DINPUT_openssl=runtime -DOPENSSL_ROOT_DIR="$prefix" \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_doubleconversion=OFF >"$work/qtbase-configure.log"
  cmake --build "$work/build-qtbase" --parallel "$jobs"
  cmake --install "$work/build-qtbase" >/dev/null
  # A .qm file is the same on every platform: the host's Portuguese translation of Qt's own texts.
  mkdir -p "$qt/translations"
  cp /usr/share/qt6/translations/qtbase_pt_BR.qm "$qt/translations/"

  step qtsvg
  # trixie's 6.8.2 on the 6.4.2 core: its version, a 6.5 setup call, 6.4's syncqt and the export
  # headers 6.5 generates.
  local svg=$work/qt6-svg
  sed -i 's/"6\.8\.2"/"6.4.2"/' "$svg/.cmake.conf"
  sed -i 's/^qt_internal_project_setup()/#&/' "$svg/CMakeLists.txt"
  cat >"$svg/sync.profile" <<'PROFILE'
%modules = ( "QtSvg" => "$basedir/src/svg", "QtSvgWidgets" => "$basedir/src/svgwidgets", );
%moduleheaders = ( );
PROFILE
  local module macro lib
  for module in svg:SVG svgwidgets:SVGWIDGETS; do
    lib=${module%%:*}
    macro=${module#*:}
    cat >"$svg/src/$lib/qt${lib}exports.h" <<HDR
#pragma once
#include <QtCore/qglobal.h>
#if defined(QT_BUILD_${macro}_LIB)
#  define Q_${macro}_EXPORT Q_DECL_EXPORT
#else
#  define Q_${macro}_EXPORT Q_DECL_IMPORT
#endif
#define Q_${macro}_PRIVATE_EXPORT Q_${macro}_EXPORT
HDR
    grep -rl "<Qt${lib^}/qt${lib}exports.h>\|<QtSvgWidgets/qtsvgwidgetsexports.h>\|<QtSvg/qtsvgexports.h>" \
      "$svg/src/$lib" | xargs -r sed -i \
      -e 's|<QtSvg/qtsvgexports.h>|"qtsvgexports.h"|' \
      -e 's|<QtSvgWidgets/qtsvgwidgetsexports.h>|"qtsvgwidgetsexports.h"|'
  done
  cp "$svg/src/svg/qtsvgexports.h" "$svg/src/svgwidgets/" 2>/dev/null || true
  "$qt/bin/qt-configure-module" "$svg" -- -B "$work/build-qtsvg" -Wno-dev >"$work/qtsvg-configure.log"
  cmake --build "$work/build-qtsvg" --parallel "$jobs"
  cmake --install "$work/build-qtsvg" >/dev/null

  step qthttpserver
  "$qt/bin/qt-configure-module" "$work/qt6-httpserver" -- -B "$work/build-qthttpserver" -Wno-dev \
    >"$work/qthttpserver-configure.log"
  cmake --build "$work/build-qthttpserver" --parallel "$jobs"
  cmake --install "$work/build-qthttpserver" >/dev/null

  step libsodium
  # Debian's tarball is the git tree: no configure script yet.
  (cd "$work/libsodium" && autoreconf -fi >/dev/null 2>&1 &&
    ./configure -q --host=$balcor_mingw CC=$cc --prefix="$prefix" --disable-shared --enable-static &&
    make -s -j"$jobs" install >/dev/null)

  step sqlite3
  # Its configure mistakes the cross build (host tools named .exe, the OS taken for Unix): only
  # the amalgamation is generated with it, then compiled directly with Debian's options.
  (cd "$work/sqlite3" && ./configure -q --host=$balcor_mingw BCC=gcc --disable-tcl >/dev/null &&
    make -s BEXE= CROSS_BUILDING=yes sqlite3.c >/dev/null &&
    $cc -O2 -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 \
      -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 \
      -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB \
      -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_JSON1 \
      -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_USE_URI=1 \
      -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_MAX_VARIABLE_NUMBER=250000 -c sqlite3.c -o sqlite3.o &&
    $balcor_mingw-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o &&
    mkdir -p "$prefix/include" && cp sqlite3.h sqlite3ext.h "$prefix/include/")

  step pugixml
  "${cm[@]}" -S "$work/pugixml" -B "$work/build-pugixml" -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$work/build-pugixml" --parallel "$jobs" --target install >/dev/null

  step nlohmann-json
  "${cm[@]}" -S "$work/nlohmann-json3" -B "$work/build-json" -DJSON_BuildTests=OFF >/dev/null
  cmake --build "$work/build-json" --target install >/dev/null

  step libxml2
  # Shared: CMake's FindLibXml2 would not add LIBXML_STATIC for a static one. No iconv on mingw:
  # UTF-8, UTF-16 and Latin-1 only, all the fiscal documents use.
  "${cm[@]}" -S "$work/libxml2" -B "$work/build-libxml2" -DBUILD_SHARED_LIBS=ON \
    -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_PROGRAMS=OFF \
    -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_HTTP=OFF >/dev/null
  cmake --build "$work/build-libxml2" --parallel "$jobs" --target install >/dev/null

  step xmlsec1
  # Only its command line, the independent checker of the tests' signatures. Shared: a static
  # xmlsec needs XMLSEC_STATIC in every user. libxml2's xml2-config from its CMake build gives no
  # -L, and libtool makes a DLL only when told nothing is left undefined.
  (cd "$work/xmlsec1" &&
    PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH='' ./configure -q --host=$balcor_mingw \
      CC=$cc LDFLAGS="-L$prefix/lib" --prefix="$prefix" --with-openssl="$prefix" \
      --with-libxml="$prefix" --without-libxslt --without-gnutls --without-gcrypt --without-nss \
      --disable-crypto-dl --disable-apps-crypto-dl --enable-shared --disable-static \
      --disable-docs >/dev/null 2>&1 &&
    make -s -j"$jobs" LDFLAGS="-L$prefix/lib -no-undefined" >/dev/null 2>&1 &&
    make -s install LDFLAGS="-L$prefix/lib -no-undefined" >/dev/null)

  step qrencode
  "${cm[@]}" -S "$work/qrencode" -B "$work/build-qrencode" -DBUILD_SHARED_LIBS=OFF \
    -DWITH_TOOLS=OFF -DWITH_TESTS=OFF >/dev/null
  cmake --build "$work/build-qrencode" --parallel "$jobs" --target install >/dev/null

  step qtkeychain
  # The Windows backend is the Credential Manager. Its translations would need a cross Linguist.
  "$qt/bin/qt-cmake" -G Ninja -Wno-dev -S "$work/qtkeychain" -B "$work/build-qtkeychain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_WITH_QT6=ON \
    -DBUILD_TRANSLATIONS=OFF -DBUILD_SHARED_LIBS=ON >/dev/null
  cmake --build "$work/build-qtkeychain" --parallel "$jobs" --target install >/dev/null

  step qcoro
  "$qt/bin/qt-cmake" -G Ninja -Wno-dev -S "$work/qcoro" -B "$work/build-qcoro" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DUSE_QT_VERSION=6 \
    -DBUILD_SHARED_LIBS=OFF -DQCORO_BUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF -DQCORO_WITH_QTQUICK=OFF \
    -DQCORO_WITH_QML=OFF >/dev/null
  cmake --build "$work/build-qcoro" --parallel "$jobs" --target install >/dev/null

  step googletest
  "${cm[@]}" -S "$work/googletest" -B "$work/build-googletest" -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$work/build-googletest" --parallel "$jobs" --target install >/dev/null
}
