# Builds both deliverables by cross-compiling, and tests them on this Linux machine.
MAC_TARGETS := darwin-x86-64 darwin-aarch64
WINDOWS_TARGETS := win32-x86 win32-x86-64
CROSS_TARGETS := $(MAC_TARGETS) $(WINDOWS_TARGETS)
SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)

.PHONY: dist host test lint bench clean

dist:
	@tools/deps build
	@set -e; for target in $(CROSS_TARGETS); do \
	  cmake --preset $$target >/dev/null; \
	  cmake --build --preset $$target --parallel; \
	  cmake --install build/$$target --prefix dist >/dev/null; \
	done
	@mkdir -p dist/darwin
	llvm-lipo-14 -create $(MAC_TARGETS:%=dist/%/libvoskar.jnilib) -output dist/darwin/libvoskar.jnilib
	@find dist -type f | sort

host: dist
	@tools/deps test
	@set -e; for target in $(WINDOWS_TARGETS); do \
	  cmake --build --preset $$target --target pixaron_host; \
	done
	cmake --preset host >/dev/null
	cmake --build --preset host --parallel

test: lint
	ctest --preset host

lint: host
	clang-format --dry-run --Werror $(SOURCES)
	tools/tidy $(SOURCES)

bench: host
	cmake --build --preset host --target bench

clean:
	rm -rf build dist
