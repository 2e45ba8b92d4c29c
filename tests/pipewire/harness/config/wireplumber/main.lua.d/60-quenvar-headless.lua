-- Headless and without D-Bus: no Flatpak portal, no device reservation, and
-- no hardware monitors (the null sink of the server's own configuration is
-- the only output).
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.properties["alsa.reserve"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
