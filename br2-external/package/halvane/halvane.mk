################################################################################
#
# halvane
#
################################################################################

# Built from the checkout that holds this external tree.
HALVANE_VERSION = 5.0.0
HALVANE_SITE = $(BR2_EXTERNAL_HALVANE_PATH)/..
HALVANE_SITE_METHOD = local
HALVANE_LICENSE = MIT
HALVANE_LICENSE_FILES = LICENSE
HALVANE_INSTALL_STAGING = YES

# No test programs (they run only in the project's own isolated views), no
# man pages (scdoc on the build machine), no benchmarks.
HALVANE_CONF_OPTS = \
	-DHALVANE_BUILD_TESTS=OFF \
	-DHALVANE_BUILD_MANPAGES=OFF \
	-DHALVANE_BUILD_BENCHMARKS=OFF

$(eval $(cmake-package))
