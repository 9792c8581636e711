# Builds both deliverables by cross-compiling, and tests them on this Linux machine.
CROSS_TARGETS := darwin-x86-64 win32-x86
SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)

.PHONY: dist host test lint bench clean

dist:
	@tools/deps build
	@set -e; for target in $(CROSS_TARGETS); do \
	  cmake --preset $$target >/dev/null; \
	  cmake --build --preset $$target --parallel; \
	  cmake --install build/$$target --prefix dist >/dev/null; \
	done
	@find dist -type f | sort

host: dist
	@tools/deps test
	cmake --build --preset win32-x86 --target pixaron_host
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
