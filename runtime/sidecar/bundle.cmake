# Lays out the relocatable sidecar bundle: the sidecar script, the preflight, the runner package
# under runtime/node_modules, and artifact-manifest.json with the SHA-256 of every file.
# cmake -DSOURCE=<runtime/sidecar> -DDEST=<.../verlith-sidecar> -P bundle.cmake
set(runner runtime/node_modules/@morvane/agent-runner)
set(files
  "application-connection-sidecar.mjs|application-connection-sidecar.mjs"
  "preflight.mjs|preflight.mjs"
  "agent-runner/package.json|${runner}/package.json"
  "agent-runner/node/persistent.mjs|${runner}/node/persistent.mjs"
  "agent-runner/node/websocket.mjs|${runner}/node/websocket.mjs")
set(entries "")
foreach(pair ${files})
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  get_filename_component(folder "${DEST}/${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${SOURCE}/${from}" "${DEST}/${to}" ONLY_IF_DIFFERENT)
  file(SHA256 "${DEST}/${to}" digest)
  if(entries)
    string(APPEND entries ",\n")
  endif()
  string(APPEND entries "    \"${to}\": \"${digest}\"")
endforeach()
file(WRITE "${DEST}/artifact-manifest.json.new" "{\n  \"version\": 1,\n  \"files\": {\n${entries}\n  }\n}\n")
file(COPY_FILE "${DEST}/artifact-manifest.json.new" "${DEST}/artifact-manifest.json" ONLY_IF_DIFFERENT)
file(REMOVE "${DEST}/artifact-manifest.json.new")
