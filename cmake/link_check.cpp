// Links one area library whole with the libraries below it; building it is the check.
int main() { return 0; }
