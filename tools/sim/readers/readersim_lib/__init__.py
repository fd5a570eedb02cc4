"""Simulated field readers: the long-range badge reader (serial line or TCP
port 10001), the serial barcode scanner and the USB barcode scanner with
its device node and sysfs serial number under a root directory.

Each speaks the device's side of the protocol, written here from the byte
formats of the devices, not from the controller's code."""
