"""The simulated board: the coprocessor ends of the two internal serial
links, the user serial ports, the sysfs direction file and a control socket
for tests and the demo."""
