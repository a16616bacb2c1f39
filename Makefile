# Entry points of the project; CMake does the building.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DKIVO_WERROR=ON
PACKAGES := cmake g++ make pkg-config libapr1-dev libcurl4-openssl-dev googletest libgtest-dev \
            python3 python3-pytest iproute2 iputils-ping util-linux procps \
            man-db shellcheck systemd dpkg-dev file busybox clang-14 libclang-rt-14-dev \
            openssl ca-certificates
PACKAGES += lintian iperf3
# The systemd system test: systemd as PID 1 in a container made from a cached Debian root.
PACKAGES += systemd-container debootstrap

.PHONY: all deps build test test-plain test-asan test-tsan test-arm test-router run demo install \
        uninstall dist deb arm arm-vm router router-host bench fuzz fresh clean

all: build

# Installs whatever Debian package is missing (root), or says which command to run.
deps:
	@./tools/need-packages.sh $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

# Every test: the whole suite in a plain build, then the unit, kernel and a named subset
# of the system tests under ASan+UBSan and under TSan; the download tests and a subset of the
# system tests against the router flavour built for this machine; then the armhf build's unit
# tests under user-mode emulation and its unit and kernel tests on a 32-bit ARM kernel.
test: test-plain test-asan test-tsan test-router test-arm

test-plain: build dist
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

test-asan: deps
	cmake -S . -B $(BUILD)-asan $(CMAKE_FLAGS) -DKIVO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ctest -j$(JOBS) --output-on-failure -L 'unit|kernel|sanitize'

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan $(CMAKE_FLAGS) -DKIVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)-tsan -j$(JOBS)
	cd $(BUILD)-tsan && ctest -j$(JOBS) --output-on-failure -L 'unit|kernel|sanitize'

# The router flavour against its own libcurl, the same subset as under the sanitizers but
# for the long soak.
test-router: router-host
	cd $(BUILD)-router && ctest -j$(JOBS) --output-on-failure \
	    -R '^(unit\.download_test|system\.test_cmdline|system\.test_cycle)$$'

# kivo in the console, inside a private network namespace with the stand-in service.
run: build
	./tools/run.sh $(BUILD)/kivo

# The demo: kivo against the stand-in service and a simulated LAN, ending by itself.
# It builds only what it runs (kivo with a short interval, in $(BUILD)-demo).
demo: deps
	./tools/demo.sh $(BUILD)

# The build that install and deb ship: /var/lib/kivo and /run/kivo for the files, Debian's
# hardening flags, no tests (packaging/build-dist.sh).
DIST ?= $(BUILD)-dist
dist: deps
	./packaging/build-dist.sh $(DIST) $(JOBS)

# Honours DESTDIR=... and PREFIX=... (default /usr/local).
install: dist
	cmake --install $(DIST) --strip $(if $(PREFIX),--prefix $(PREFIX))

# Removes what the last install put (its install_manifest.txt; give the same DESTDIR=...);
# the account, caches and log in /var/lib/kivo stay.
uninstall:
	DESTDIR="$(DESTDIR)" ./packaging/uninstall.sh $(DIST)/install_manifest.txt

# The Debian package, left in $(DIST).
deb: dist
	cd $(DIST) && cpack -G DEB

# Proves the README on a newcomer's machine: a minimal Debian 12 root (debootstrap, cached in
# /var/cache/kivo-fresh) with make and git only runs "make demo" and "make test" from a clone
# of the current commit. Long: 20-40 minutes.
fresh:
	@./tools/need-packages.sh debootstrap git
	./tools/fresh.sh

# The armhf build (cross toolchain, Debian's armhf libraries) and its unit tests under
# user-mode emulation.
arm:
	./tools/arm.sh $(BUILD)-armhf

# The armhf unit and kernel tests on Debian's 32-bit ARM kernel under qemu-system-arm.
arm-vm:
	./tools/arm-vm.sh $(BUILD)-armhf

test-arm: arm
	./tools/arm-vm.sh $(BUILD)-armhf

# The router flavour: one static executable on a small libcurl with mbedTLS (tools/router.sh).
# ARCH=armhf builds the one to ship, in $(BUILD)-router-armhf; without it, the one for this
# machine, to measure and test, in $(BUILD)-router.
ARCH ?= host
router:
	./tools/router.sh $(if $(filter armhf,$(ARCH)),armhf $(BUILD)-router-armhf,host $(BUILD)-router)

router-host:
	./tools/router.sh host $(BUILD)-router

# The router flavour is measured beside the Debian-linked build and inadyn.
bench: build router-host
	KIVO_ROUTER_BUILD=$(BUILD)-router ./bench/run.sh $(BUILD)

fuzz:
	./fuzz/run.sh

clean:
	rm -rf $(BUILD) $(BUILD)-dist $(BUILD)-asan $(BUILD)-tsan $(BUILD)-demo $(BUILD)-armhf \
	    $(BUILD)-fuzz $(BUILD)-router $(BUILD)-router-armhf
