# The README's two commands. Each installs what is missing first.
# A compile job takes up to 3.5 GB (its unity batches), so the default is one job a core while the
# memory available now holds one for each, and at least one; JOBS= overrides. Fifteen batches of the
# test programs at once need more than 24 GB: a build that runs out thrashes, then loses a compile.
# The memory available is the machine's, or the room left under the limit of the memory group make
# runs in, where that is less (scripts/build-jobs). Found once, when make starts: a build beside it
# changes what is available.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell scripts/build-jobs)
# The tests themselves take little memory each: they run one a core.
TEST_JOBS := $(shell nproc)
else
TEST_JOBS := $(JOBS)
endif
# The compiler cache lives outside the checkout, so that a fresh clone of the same commit (CI right
# after a session, on the same machine) compiles nothing twice. Entries are keyed by the compiler,
# its flags and the preprocessed sources; paths below the checkout are made relative and the working
# folder is left out of the key, so the clone's folder does not matter. The sloppiness is what
# precompiled headers need.
export CCACHE_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/loomhall/ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# A cache hit hashes every header the file includes, the precompiled one (over 100 MB) too: the
# inode cache hashes each file once per build instead of once per object (a hit: 1.5 s -> 0.1 s).
export CCACHE_INODECACHE := true
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
PEERS := tests/peers
FUZZ_SECONDS ?= 30
# What all fuzz targets share in `make test`; `make fuzz` gives each FUZZ_SECONDS.
FUZZ_TEST_SECONDS ?= 120

.PHONY: run demo test build deps peers release asan tsan bench fuzz fuzz-build clean

deps:
	@scripts/install-deps
	@scripts/install-speech

# npm packages that tests run as real peers, pinned by the lockfile, never installed globally.
peers: deps
	@scripts/install-peers

release: deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMHALL_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target deskloom

build: release

run: release
	./build/release/deskloom

# The offline demonstration, full screen: a fresh candidate profile that is removed when the window
# closes, so nothing of the user's is read or touched. Screenshots land in target/.
# The profile is a new folder inside a temporary one: an existing folder that is not yet a
# candidate profile is refused.
demo: release
	@scratch=$$(mktemp -d); trap 'rm -rf "$$scratch"' EXIT INT TERM; \
	  ./build/release/deskloom --candidate-profile-root "$$scratch/profile" --demo-smoke

# -Og: with both sanitizers, -O1 doubles the compile time for little test speed.
asan: deps
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DLOOMHALL_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)

# The fuzz targets build while the tests run, ten nice levels below them: the tests spend much of
# their time waiting on real processes and take turns on the X server, and the build fills the
# processor time they leave. Its output is shown once the tests are done. The short shared run here
# looks for shallow faults, so its targets build unoptimised in a folder of their own: with both
# sanitizers and coverage, -O1 more than doubles clang's compile time, and the run's few seconds
# per target need no speed. `make fuzz` keeps its optimised build for long runs.
test: asan peers
	@mkdir -p build
	@nice -n 10 $(MAKE) --no-print-directory fuzz-build JOBS=$(JOBS) FUZZ_BUILD=build/fuzz-test FUZZ_OPT=-O0 \
	  > build/fuzz-build.log 2>&1 & fuzz=$$!; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir build/asan --output-on-failure -j $(TEST_JOBS) --timeout 600; tests=$$?; \
	  wait $$fuzz; built=$$?; \
	  if [ $$built -ne 0 ]; then cat build/fuzz-build.log; echo "The fuzz build failed."; \
	  else tail -n 3 build/fuzz-build.log; fi; \
	  [ $$tests -eq 0 ] && [ $$built -eq 0 ]
	scripts/run-fuzzers --total --jobs $(JOBS) build/fuzz-test $(FUZZ_TEST_SECONDS)

# ThreadSanitizer over the threaded parts: processes, channels and workers, the HTTPS client, the provider
# transport, terminals and the conversations over real peers; then the application object with its
# discovery, update and version-check workers and the account switch over real peers. Run by hand;
# `make test` does not. Speech recognition itself stays out: its compute threads are the speech
# library's own, and under the checker one transcription outlasts the service's time limit.
TSAN_TESTS := BaseProcess*:ApplicationSidecar*:ApplicationRuntime*:ApplicationEndToEnd*:HttpsClient*:BaseChannel*:BaseWorker*:RpcProcess*:ProviderFrame*:Terminal*:AcpFixture*:AcpSessionLoad*:AcpClaudeTurns*:FixtureConversation*:ManagerEngineThreads*:Dictation*:WorkspaceMessageLink*:WorkspaceCommandUpload*:BaseHash*:DocumentWire*:RemoteTransportSend*:WorkspaceConnectionTrace*:DiscoveryWorker*:DiscoveryController*:PluginClient*:SaveLeftovers*:BaseNet*:Gateway*:WorkspaceWebrtcSessions*:WorkspaceNetwork*:WorkspaceRenewal*:WorkspaceSessions*:WorkspaceViewerSession*:WorkspaceHostLoop*:DocumentSession*-DictationWhisper*
DESKLOOM_TSAN_TESTS := SettingsSaves*:ClipboardReader*:StructuredAgents*:PluginsPage*:ImageTools*:MediaViewerWindow*:AccountSwitch*:ProviderMaintenance*:UpdateTest*:UpdateApp*:AppTest*:DictationButton*:DictationVoiceWindow*:LocalTools*:McpServer*:McpPeers*:ToolDispatch*:ManagerDispatch*:AgentTools*:PluginPanels*:PluginTool*:PluginTerminals*:PluginTabTerminals*:ApplicationCalls*:TerminalTools*:RemoteCommandsOnTheHost*:ChatAgent*:RemoteHost*:RemoteCommands*:RemoteWorkspacesInTheApplication*
tsan: deps peers
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DLOOMHALL_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target runtime_tests deskloom_tests
	TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  build/tsan/runtime_tests --gtest_filter='$(TSAN_TESTS)'
	TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  build/tsan/deskloom_tests --gtest_filter='$(DESKLOOM_TSAN_TESTS)'

# Line tables are all that a crash's stack needs; full debug information cost a tenth of the build.
FUZZ_BUILD ?= build/fuzz
FUZZ_OPT ?= -O1
fuzz-build: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(FUZZ_OPT) -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="$(FUZZ_OPT) -gline-tables-only" -DLOOMHALL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	scripts/run-fuzzers --jobs $(JOBS) $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DLOOMHALL_BENCH=ON -DLOOMHALL_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done
	/usr/bin/python3 bench/window_memory.py build/bench
	/usr/bin/python3 bench/window_load.py --only codex build/bench

clean:
	rm -rf build
