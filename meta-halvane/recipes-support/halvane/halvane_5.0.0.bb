SUMMARY = "Action lock services for controllers"
DESCRIPTION = "libHalvane coordinates software actions (install, remove, \
reconfigure) on a controller through an action lock directory, serialised by \
a system-wide named mutex; the halvane tool obtains, inspects and releases \
the lock from shell scripts."
SECTION = "libs"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=9f7c76f521ec5786a3ac0286d5329b8b"

# Built from the checkout that holds this layer (three folders up from this
# file); a copy of the layer elsewhere names its checkout in EXTERNALSRC.
inherit externalsrc cmake ptest
EXTERNALSRC ?= "${@os.path.abspath(os.path.join(os.path.dirname(d.getVar('FILE')), '..', '..', '..'))}"
SRC_URI = "file://run-ptest"

# The test programs build against the target's GoogleTest only for ptest.
DEPENDS:append = "${@bb.utils.contains('PTEST_ENABLED', '1', ' googletest', '', d)}"

# No man pages (they need scdoc on the build machine) and no benchmarks; with
# ptest the test programs are built and installed in PTEST_PATH.
EXTRA_OECMAKE = "-DHALVANE_BUILD_MANPAGES=OFF -DHALVANE_BUILD_BENCHMARKS=OFF \
    ${@bb.utils.contains('PTEST_ENABLED', '1', '-DHALVANE_BUILD_TESTS=ON -DHALVANE_INSTALL_TESTS=ON -DHALVANE_PTEST_DIR=${PTEST_PATH}', '-DHALVANE_BUILD_TESTS=OFF', d)}"

# The library in ${PN}, its headers, link, pkg-config and CMake package files
# in ${PN}-dev, the debug information in ${PN}-dbg, as Yocto splits them; the
# tool with its bash completion and the tmpfiles.d snippet in ${PN}-tools.
PACKAGE_BEFORE_PN = "${PN}-tools"
FILES:${PN}-tools = "${bindir}/halvane ${datadir}/bash-completion/completions/halvane \
    ${nonarch_libdir}/tmpfiles.d/halvane.conf ${datadir}/halvane/halvane-qo-only.conf"
RDEPENDS:${PN}-tools = "${PN}"

# run-ptest starts every program in a private view of the file system built
# by sandbox/run-isolated (bash, util-linux, coreutils, an overlay file
# system in the kernel); the tool's check runs python3, util-linux's script
# and flock, and systemd-tmpfiles (without systemd, run-ptest skips it and says why);
# some cases trace with strace.
RDEPENDS:${PN}-ptest += "${PN}-tools bash coreutils findutils grep sed gawk util-linux-unshare \
    util-linux-mount util-linux-umount util-linux-findmnt util-linux-setpriv util-linux-script util-linux-flock \
    python3-core python3-json strace ${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'systemd', '', d)}"
RRECOMMENDS:${PN}-ptest += "kernel-module-overlay"
