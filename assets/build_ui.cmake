# Builds the web UI into ui/dist, and its test build with the race harness's
# planted faults into ui/dist-faults (never embedded). Run by the build (cmake -P) with NPM, UI_DIR
# and STAMP set.
if(NOT EXISTS "${UI_DIR}/node_modules")
  execute_process(COMMAND "${NPM}" ci WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()

execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${UI_DIR}")
endif()
if(NOT EXISTS "${UI_DIR}/dist/index.html")
  message(FATAL_ERROR "npm run build left no ${UI_DIR}/dist/index.html")
endif()
execute_process(COMMAND "${NPM}" run build:faults WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build:faults failed in ${UI_DIR}")
endif()

# The build's outputs must be newer than its inputs even if the bundler kept a file.
file(TOUCH_NOCREATE "${UI_DIR}/dist/index.html")
file(TOUCH_NOCREATE "${UI_DIR}/dist-faults/index.html")
file(TOUCH "${STAMP}")
