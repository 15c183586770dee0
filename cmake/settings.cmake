# Compiled server settings live here once the trust settings module lands.
