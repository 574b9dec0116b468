#!/usr/bin/env python3
"""The plugin that the window's plugin self-test registers: the desktop tests' panel plugin
(deskloom/tests/fixtures/plugins/panel_plugin.py) showing one block of every kind, with its echo
tool. Python standard library only."""

import os
import runpy
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.argv = [sys.argv[0], "every"]
runpy.run_path(os.path.join(HERE, "..", "..", "deskloom", "tests", "fixtures", "plugins", "panel_plugin.py"),
               run_name="__main__")
