"""The reference runner, by concern: settings (command line and environment), device (adb and
the device's shell), monkey_output (what monkey prints), leases (one runner per device), client
(the service) and run (the run loop). main_run.py beside this package is the entry point."""
