# Builds both deliverables by cross-compiling, and tests them on this Linux machine.
MAC_TARGETS := darwin-x86-64 darwin-aarch64
WINDOWS_TARGETS := win32-x86 win32-x86-64 win32-aarch64
# The Windows targets with a test host, which Wine runs (arm64 Wine under qemu for ARM64).
WINE_TARGETS := win32-x86 win32-x86-64 win32-aarch64
CROSS_TARGETS := $(MAC_TARGETS) $(WINDOWS_TARGETS)
# The test libraries for the JVMs that run the shipped arm64 and 32-bit code under emulation.
IMAGE_TEST_TARGETS := linux-aarch64 linux-x86
VERSION := $(shell cat VERSION)
JAR := dist/kelvra-native-$(VERSION).jar
# What the jar carries: every platform's library at <platform>/<file>.
NATIVES := $(MAC_TARGETS:%=%/libvoskar.jnilib) $(WINDOWS_TARGETS:%=%/pixaron.dll)
# The self-check (java -jar) stands above the libraries' classes, which stand above the loader.
# The build reads every file under these (find, cp -R), whether git tracks it or not.
JAVA_ROOTS := native-loader/java host-information/java display-mode/java self-check/java
JAVA_SOURCEPATH := native-loader/java:host-information/java:display-mode/java:self-check/java
JAVA_SOURCES = $(shell find $(JAVA_ROOTS) -name '*.java' | LC_ALL=C sort)
MODULE_INFO := native-loader/module/module-info.java
# The packages that users call; the loader's stays inside the module.
PUBLIC_PACKAGES := com.kelvra.voskar com.kelvra.tessaron.resolution
MAVEN := dist/kelvra-native-$(VERSION)
# The JNI headers of the libraries' Java sources, which every cross tree includes.
JNI_HEADERS := $(CURDIR)/build/jni
# The JDK tools' JVMs live for seconds: the client compiler alone and the serial collector cost
# them less CPU than the defaults' background threads do.
TOOL_JVM := -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC
# The versions of LLVM and of this Debian release's JDK (tools/debian-release).
LLVM := $(shell tools/debian-release LLVM)
JDK_HOME := $(shell tools/debian-release JDK_HOME)
ifeq ($(LLVM),)
$(error tools/debian-release knows no versions for this system)
endif
# Every lint warning fails the build, but JDK 21's note that release 8 is obsolete.
JAVAC := tools/javac-strict $(JDK_HOME)/bin/javac
# The jar's writer is Debian's Python, which dist/BUILDINFO can name; not whichever is first on PATH.
# The tests' too (CMakeLists.txt): a version manager's shim there adds 70 ms to each start.
PYTHON := /usr/bin/python3
# A goal that tests installs the test packages before anything is built: installing them may
# upgrade a tool of the build (multiarch keeps every architecture's JDK at one version).
DEPS := $(if $(filter test lint host bench,$(MAKECMDGOALS)),test,build)
SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
# Every timestamp in dist/ is the commit's, so a rebuild gives the same bytes. Set but
# empty, as some CI systems leave it, counts as unset.
ifeq ($(strip $(SOURCE_DATE_EPOCH)),)
SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
endif
export SOURCE_DATE_EPOCH

# The tests are mostly child processes that wait: one job per core, and one more, which takes up
# what their waits (Wine starting, say) leave idle; on 2 cores ctest then takes an eighth less time.
JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))

# SUITE_LOCK, a file: where set, the suite runs holding it (flock), so that suites that share a
# machine, as CI's two releases do, run one at a time while all else they do runs side by side.
SUITE_LOCK ?=

.PHONY: dist host test lint bench clean

dist:
	@tools/deps $(DEPS)
	@test -n "$(SOURCE_DATE_EPOCH)" || { echo "Not a git checkout: set SOURCE_DATE_EPOCH to the release's time" >&2; exit 1; }
	rm -rf dist build/jar build/dist-commit
	@# Trees that other versions of the build's packages built are built afresh.
	@mkdir -p build && $(PYTHON) tools/buildinfo packages > build/toolchain.new
	@if ! cmp -s build/toolchain build/toolchain.new; then \
	  if [ -f build/toolchain ]; then echo "The build's packages changed: every tree is built afresh" >&2; \
	    diff build/toolchain build/toolchain.new | sed -n 's/^</  was/p; s/^>/  now/p' >&2; fi; \
	  rm -rf $(CROSS_TARGETS:%=build/%) $(IMAGE_TEST_TARGETS:%=build/%) build/host; fi
	@mv build/toolchain.new build/toolchain
	@# The jar's classes, and every tree's JNI headers from the same compile: one javac for all.
	$(JAVAC) $(TOOL_JVM) --release 8 -h build/jar/jni -d build/jar/classes $(JAVA_SOURCES)
	@# A header is written again only where it changed, so that no library is rebuilt for nothing.
	@set -e; headers="$(JNI_HEADERS)"; mkdir -p "$$headers"; \
	  for header in "$$headers"/*.h; do [ ! -f "$$header" ] || [ -f "build/jar/jni/$${header##*/}" ] || rm "$$header"; done; \
	  for header in build/jar/jni/*.h; do cmp -s "$$header" "$$headers/$${header##*/}" || cp "$$header" "$$headers/"; done
	@$(MAKE) --no-print-directory -j$(JOBS) $(CROSS_TARGETS:%=cross-%)
	@mkdir -p dist/darwin
	llvm-lipo-$(LLVM) -create $(MAC_TARGETS:%=dist/%/libvoskar.jnilib) -output dist/darwin/libvoskar.jnilib
	@# The module descriptor, against the classes just compiled: their packages are the module's.
	$(JAVAC) $(TOOL_JVM) --release 9 -d build/jar/module --patch-module com.kelvra.natives=build/jar/classes $(MODULE_INFO)
	sed 's/@VERSION@/$(VERSION)/' native-loader/kelvra-native.pom.in > $(MAVEN).pom
	$(PYTHON) tools/make-jar $(JAR) --version $(VERSION) --classes build/jar/classes --module build/jar/module --pom $(MAVEN).pom \
	  $(foreach n,$(NATIVES),$(n)=dist/$(n))
	@mkdir -p build/jar/sources && cp $(MODULE_INFO) build/jar/sources/
	@set -e; for root in $(JAVA_ROOTS); do cp -R $$root/. build/jar/sources/; done
	$(PYTHON) tools/make-jar $(MAVEN)-sources.jar --version $(VERSION) --tree build/jar/sources
	$(JDK_HOME)/bin/javadoc $(TOOL_JVM) --release 8 -quiet -notimestamp -Xdoclint:all -Werror -d build/jar/javadoc \
	  -sourcepath $(JAVA_SOURCEPATH) $(PUBLIC_PACKAGES) >/dev/null
	$(PYTHON) tools/make-jar $(MAVEN)-javadoc.jar --version $(VERSION) --tree build/jar/javadoc
	$(PYTHON) tools/bill-of-materials dist $(VERSION) "$$($(PYTHON) tools/buildinfo commit $(JAVA_ROOTS))"
	$(PYTHON) tools/buildinfo write dist $(JAVA_ROOTS)
	@# What a user checks: BUILDINFO, which differs with the build's environment, names its own.
	cd dist && find . -type f ! -name SHA256SUMS ! -name BUILDINFO -printf '%P\n' | LC_ALL=C sort | xargs sha256sum > SHA256SUMS
	@# The commit that dist/ is, when the tree built it at the commit's time with every file it
	@# read tracked and unchanged: the reproducibility test then takes it as one of its two builds.
	@if grep -qx "Source-Commit: $$(git rev-parse HEAD)" dist/BUILDINFO && \
	  [ "$$SOURCE_DATE_EPOCH" = "$$(git log -1 --format=%ct)" ]; then \
	  git rev-parse HEAD > build/dist-commit; fi
	@find dist -type f | LC_ALL=C sort

# One cross target's files, into dist/<target>; the targets build side by side.
cross-%:
	@cmake --preset $* "-DJNI_HEADERS=$(JNI_HEADERS)" >/dev/null
	+@cmake --build --preset $* >/dev/null
	cmake --install build/$* --prefix dist >/dev/null

host: dist
	@set -e; for target in $(WINE_TARGETS); do \
	  cmake --build --preset $$target --target pixaron_host; \
	done
	@set -e; for target in $(WINDOWS_TARGETS); do \
	  cmake --build --preset $$target --target pe-fixture; \
	done
	@set -e; for target in $(MAC_TARGETS); do \
	  cmake --build --preset $$target --target macho-fixture; \
	done
	@set -e; for target in $(IMAGE_TEST_TARGETS); do \
	  cmake --preset $$target >/dev/null; \
	  cmake --build --preset $$target --parallel; \
	done
	cmake --preset host >/dev/null
	cmake --build --preset host --parallel

# A test that cannot run on this machine says why on a line of its own, which the end repeats.
# First, what the fetched test hosts are: their versions move with the archive.
test: lint
	@tools/test-hosts build/older-jdks/*/manifest build/wine-arm64/manifest build/cyclonedx/manifest
	@$(if $(SUITE_LOCK),flock --nonblock "$(SUITE_LOCK)" true || echo "Waiting for the suite that holds $(SUITE_LOCK)" >&2;)
	@status=0; $(if $(SUITE_LOCK),flock "$(SUITE_LOCK)") ctest --preset host --parallel $(JOBS) || status=$$?; \
	grep -h '^Not run here: ' build/host/Testing/Temporary/LastTest.log 2>/dev/null | LC_ALL=C sort -u; \
	exit $$status

lint: host
	clang-format-$(LLVM) --dry-run --Werror $(SOURCES)
	tools/tidy $(SOURCES)

bench: host
	cmake --build --preset host --target bench first-load-bench

clean:
	rm -rf build dist
