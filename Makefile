# Front door: see README.md.  The work is done by scripts/build and
# scripts/check; this file only names the commands.
.PHONY: all setup build run check check-host check-sim bench debug clean

all: build

setup:
	@scripts/setup

build:
	@scripts/build all

run:
	@scripts/run

check:
	@scripts/check all

check-host:
	@scripts/check host

check-sim:
	@scripts/check sim

bench:
	@scripts/bench

debug:
	@scripts/run --debug

clean:
	rm -rf build
