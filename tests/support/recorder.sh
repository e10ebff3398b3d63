#!/bin/sh
# The recording desktop's only handler: writes down what it was asked to open,
# in the log named by the test that launched it.
echo "$1" >> "$VELMAR_TEST_OPENED_LOG"
