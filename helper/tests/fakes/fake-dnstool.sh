#!/bin/bash
# Stands in for the DNS tool in the driver's tests.
echo "$* dev=${dev:-}" >>"$FAKE_DIR/dns"
exit 0
