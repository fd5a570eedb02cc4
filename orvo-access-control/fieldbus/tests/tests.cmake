# fieldbus tests
