# Derives the default build's trust key: a point of the prime-order subgroup
# of Ed25519 found by hashing a fixed label, so nobody knows its discrete log.
import hashlib, base64
p = 2**255 - 19
d = -121665 * pow(121666, p - 2, p) % p
I = pow(2, (p - 1) // 4, p)
def recover_x(y, sign):
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p: x = x * I % p
    if (x * x - x2) % p: return None
    if x & 1 != sign: x = p - x
    return x
def add(P, Q):
    (x1, y1), (x2, y2) = P, Q
    t = d * x1 * x2 * y1 * y2 % p
    return ((x1 * y2 + x2 * y1) * pow(1 + t, p - 2, p) % p, (y1 * y2 + x1 * x2) * pow(1 - t, p - 2, p) % p)
def enc(P):
    x, y = P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")
label = b"orbisk-vantrel default build trust key, no private half:"
counter = 0
while True:
    y = int.from_bytes(hashlib.sha256(label + str(counter).encode()).digest(), "little") % p
    x = recover_x(y, 0)
    if x is not None:
        P = (x, y)
        for _ in range(3): P = add(P, P)   # times 8: clears the cofactor
        if P != (0, 1): break
    counter += 1
print(counter, base64.b64encode(enc(P)).decode())
