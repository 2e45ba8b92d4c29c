-- No Bluetooth without D-Bus.
bluez_monitor.enabled = false
