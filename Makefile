# The two commands of the README: `make run` and `make test`. Both install what is missing first.
JOBS      ?= $(shell nproc)
RELEASE   := build/release
BENCHBUILD := build/bench
TESTBUILD := build/test
WEB       := app/web
WERROR    := $(if $(CI),ON,OFF)

.PHONY: all setup run test test-native test-web test-e2e bench fuzz clean

all: $(RELEASE)/.built

setup:
	@scripts/setup.sh

$(RELEASE)/.built: FORCE
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DZLV_DEMO=ON -DZLV_WERROR=$(WERROR)
	cmake --build $(RELEASE) -j $(JOBS)
	@touch $@

run: setup
	$(MAKE) --no-print-directory all
	@scripts/run.sh $(RELEASE)

test: setup
	$(MAKE) --no-print-directory test-web
	$(MAKE) --no-print-directory test-native
	$(MAKE) --no-print-directory test-e2e

test-native:
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=ON -DZLV_WERROR=$(WERROR)
	cmake --build $(TESTBUILD) -j $(JOBS)
	ctest --test-dir $(TESTBUILD) --output-on-failure -j $(JOBS)

# The real launcher window driven through WebKitWebDriver against the demo world (scripts/e2e.sh);
# needs the test build of test-native.
test-e2e:
	cmake --build $(TESTBUILD) --target zelv-launcher-e2e zlv_demo_accounts zlv_demo_content zlv_demo_game -j $(JOBS)
	scripts/e2e.sh $(TESTBUILD)

test-web:
	@if [ -f $(WEB)/package.json ]; then \
	  npm --prefix $(WEB) run build && npm --prefix $(WEB) test; \
	else echo "no page yet"; fi

bench: setup
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DZLV_BENCH=ON
	cmake --build $(BENCHBUILD) -j $(JOBS)
	@scripts/bench.sh $(BENCHBUILD)

# Coverage-guided fuzzing, never part of `make test`: each target runs FUZZ_SECONDS seconds.
FUZZ_SECONDS ?= 60
fuzz: setup
	@scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build

FORCE:
