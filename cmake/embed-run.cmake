# Writes the bytes of IN as a char array, so any content (quotes, non-ASCII) survives unchanged.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(('[^']*',){32})" "\\1\n" body "${body}")
file(WRITE "${OUT}" "#include <string_view>\nnamespace { const char data_[] = {\n${body}'\\0'};\n}\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}(data_, ${len});\n")
