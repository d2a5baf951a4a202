#!/bin/sh
# Stands in for TarnwickLink in a package whose link program is never run.
exit 1
