"""Stand-in authentication broker for the client library's tests."""
