"""A stand-in for the cloud platform's device API, for tests and the demo."""
