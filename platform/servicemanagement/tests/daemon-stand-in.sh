#!/bin/sh
# Stands in for the helper daemon under the installer's supervisor: runs a
# moment, then ends, to be started again.
sleep 0.3
exit 0
