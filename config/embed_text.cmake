# Writes a C++ source holding one text file as a constant: -DIN=file -DOUT=source -DNAME=symbol.
file(READ ${IN} content)
file(WRITE ${OUT} "namespace pm {\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"PMTEXT(${content})PMTEXT\";\n}  // namespace pm\n")
