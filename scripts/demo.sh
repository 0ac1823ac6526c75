#!/usr/bin/env bash
# The main job: the firmware updater against a simulated box.
set -euo pipefail
echo "The firmware updater is not built yet; this command will run it against a simulated box once it is."
